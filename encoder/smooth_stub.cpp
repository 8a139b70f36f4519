#include "cbmcoder_enc.h"

// Until the rate control's hull reduction is built, every record stays as coded.
void smooth_cb_slope(CodeBlock*) {}
