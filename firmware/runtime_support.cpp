// The few C library routines that the compiler may call on its own in freestanding code: for
// structure copies and zero-initialisation of larger objects. The images have no C runtime,
// so they provide these themselves. Byte loops are enough for the sizes involved.
#include <stddef.h>

extern "C" {

void *memset(void *dest, int value, size_t count) {
  unsigned char *d = static_cast<unsigned char *>(dest);
  while (count-- != 0) {
    *d++ = static_cast<unsigned char>(value);
  }
  return dest;
}

void *memcpy(void *dest, const void *src, size_t count) {
  unsigned char *d = static_cast<unsigned char *>(dest);
  const unsigned char *s = static_cast<const unsigned char *>(src);
  while (count-- != 0) {
    *d++ = *s++;
  }
  return dest;
}

void *memmove(void *dest, const void *src, size_t count) {
  unsigned char *d = static_cast<unsigned char *>(dest);
  const unsigned char *s = static_cast<const unsigned char *>(src);
  if (d < s) {
    while (count-- != 0) {
      *d++ = *s++;
    }
  } else {
    while (count-- != 0) {
      d[count] = s[count];
    }
  }
  return dest;
}

} // extern "C"
