/* Prints ZELAudioFrame as the compiler lays it out: its size, then the
 * offsets of its fields in the header's order. Built once with the flags the
 * library was built with and once as an application of the installed copy
 * builds it; the two must agree. */
#include <stddef.h>
#include <stdio.h>
#include <zelaudio.h>

int main(void) {
  printf("%zu %zu %zu %zu %zu\n", sizeof(ZELAudioFrame), offsetof(ZELAudioFrame, size),
         offsetof(ZELAudioFrame, timestamp), offsetof(ZELAudioFrame, data),
         offsetof(ZELAudioFrame, free_func));
  return 0;
}
