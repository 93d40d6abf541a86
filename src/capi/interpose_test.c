/* A host that happens to define one of the image wrapper layer's generic
 * names. The library's own calls must still reach the library's definition:
 * Circle draws through the library's CircleWithParams, never the host's. */
#include <stdio.h>

#include "qox_cvbind.h"

static int hostCalls;

/* The host's own function of that name: draws nothing. */
void CircleWithParams(Mat* img, Point center, int radius, Scalar color, int thickness, int lineType, int shift) {
  (void)img, (void)center, (void)radius, (void)color, (void)thickness, (void)lineType, (void)shift;
  ++hostCalls;
}

int main(void) {
  Mat* m = Mat_NewWithSize(9, 9, 0); /* 9 x 9, 8-bit, one channel, zeroed */
  Scalar black = {0, 0, 0, 0};
  Scalar white = {255, 0, 0, 0};
  Point centre = {4, 4};
  Mat_SetTo(m, black);
  Circle(m, centre, 3, white, -1); /* filled */
  const int centreValue = Mat_GetUChar(m, 4, 4);
  const int cornerValue = Mat_GetUChar(m, 0, 0);
  Mat_Close(m);
  printf("host's CircleWithParams called %d times; centre %d, corner %d\n", hostCalls, centreValue, cornerValue);
  return hostCalls == 0 && centreValue == 255 && cornerValue == 0 ? 0 : 1;
}
