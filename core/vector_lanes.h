// Unaligned loads and stores of whole vectors (GCC/Clang vector extensions) from and to
// sample arrays, for the vectorised kernels beside their scalar forms.
#pragma once

#include <cstring>

template <class V, class T>
inline V load_lanes(const T* p) {
    V v;
    std::memcpy(&v, p, sizeof(V));
    return v;
}
template <class V, class T>
inline void store_lanes(T* p, const V& v) {
    std::memcpy(p, &v, sizeof(V));
}
