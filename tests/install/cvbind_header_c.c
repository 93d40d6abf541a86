/* The installed headers as a C99 host sees them, linked against the library. */
#include <qox_client.h>
#include <qox_cvbind.h>

int QoxCvbindHeaderFromC(void) {
  Mat* m = Mat_NewWithSize(2, 3, 16); /* 8-bit, three channels */
  Scalar colour = {1, 2, 3, 0};
  Mat_SetTo(m, colour);
  int ok = Mat_Channels(m) == 3 && Mat_Total(m) == 6 && Mat_Sum(m).val3 == 18.0;
  Mat_Close(m);
  return ok;
}
