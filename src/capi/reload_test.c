/* A host that reloads its native plugins: loads the library, sets it up and
 * closes it, unloads it, three times over in one process. The library's
 * schema registers its descriptors with libprotobuf on load, so a second load
 * must not register them again. HOME points at a scratch folder for the run:
 * Setup writes its log file below it. */
#define _XOPEN_SOURCE 700
#include <dlfcn.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qox_client.h"

static int removeEntry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st, (void)flag, (void)ftw;
  return remove(path);
}

/* One load: VersionGo, a default SetupClientProto, CloseClientInterfaceGo. */
static int loadAndUse(int round) {
  void* lib = dlopen(QOX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "round %d: dlopen: %s\n", round, dlerror());
    return 0;
  }
  char* (*version)(void) = (char* (*)(void))dlsym(lib, "VersionGo");
  CMessage (*setup)(CMessage) = (CMessage(*)(CMessage))dlsym(lib, "SetupGo");
  void (*close)(void) = (void (*)(void))dlsym(lib, "CloseClientInterfaceGo");
  if (version == NULL || setup == NULL || close == NULL) {
    fprintf(stderr, "round %d: missing export\n", round);
    return 0;
  }
  const char* text = version();
  if (text == NULL || strncmp(text, "QOX Client ", 11) != 0) {
    fprintf(stderr, "round %d: VersionGo returned \"%s\"\n", round, text ? text : "(null)");
    return 0;
  }
  /* {0, NULL} is an empty message: a default request. A successful reply is
   * an Error whose first field is Success (1) = true: bytes 08 01. */
  CMessage empty = {0, NULL};
  CMessage reply = setup(empty);
  const unsigned char* bytes = (const unsigned char*)reply.data;
  if (reply.len < 2 || bytes[0] != 0x08 || bytes[1] != 0x01) {
    fprintf(stderr, "round %d: SetupGo did not succeed (%llu reply bytes)\n", round,
            (unsigned long long)reply.len);
    return 0;
  }
  printf("round %d: %s", round, text);
  close();
  if (dlclose(lib) != 0) {
    fprintf(stderr, "round %d: dlclose: %s\n", round, dlerror());
    return 0;
  }
  return 1;
}

int main(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  char home[] = "/tmp/qox-reload-XXXXXX";
  if (mkdtemp(home) == NULL || setenv("HOME", home, 1) != 0) {
    perror("scratch HOME");
    return 1;
  }
  int ok = 1;
  for (int round = 1; round <= 3 && ok; ++round) ok = loadAndUse(round);
  nftw(home, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  return ok ? 0 : 1;
}
