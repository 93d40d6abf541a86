/* A host program built against the installed library only: prints the
 * version text and checks one call of the image wrapper layer. */
#include <qox_client.h>
#include <qox_cvbind.h>
#include <stdio.h>

int main(void) {
  printf("%s", VersionGo());
  Mat* m = Mat_NewWithSize(3, 4, 0); /* 3 x 4, 8-bit, one channel */
  Scalar seven = {7, 0, 0, 0};
  Mat_SetTo(m, seven);
  int ok = Mat_Rows(m) == 3 && Mat_Cols(m) == 4 && Mat_Mean(m).val1 == 7.0;
  Mat_Close(m);
  CloseClientInterfaceGo();
  printf("image wrapper: %s\n", ok ? "ok" : "wrong result");
  return ok ? 0 : 1;
}
