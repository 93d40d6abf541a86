/* The installed headers as a C99 host sees them, linked against the library.
 * The host's own file-scope names are plain words, which the headers must
 * leave free for it. */
#include <qox_client.h>
#include <qox_cvbind.h>

static int flag = 1;
static const char* const the = "the";
static double degrees(double turns) { return turns * 360.0; }

int QoxCvbindHeaderFromC(void) {
  Mat* m = Mat_NewWithSize(2, 3, 16); /* 8-bit, three channels */
  Scalar colour = {1, 2, 3, 0};
  Mat_SetTo(m, colour);
  int ok = Mat_Channels(m) == 3 && Mat_Total(m) == 6 && Mat_Sum(m).val3 == 18.0;
  Mat_Close(m);
  return ok && flag == 1 && the[0] == 't' && degrees(0.5) == 180.0;
}
