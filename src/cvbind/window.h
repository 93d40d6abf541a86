#pragma once
// The binding's window value over the highgui wrappers.
//
// The library keeps each window's state under its name; a Window holds only
// the name and whether it is open. Window operations and WaitKey for a window
// must come from the thread that created it: the window system requires one
// thread (Qt's backend hands a call from another thread to the thread that made
// the first window and waits for it, so such a call blocks while that thread
// does not process events). A C++ task already is one system thread, so the
// thread tie holds by construction; the tie count is kept per thread to show
// how many windows a thread holds open.

#include <string>

#include "cvbind/mat.h"

namespace cvbind {

inline constexpr int kWindowPropertyAutosize = 1;
inline constexpr double kWindowNormal = 0;

struct Window {
  std::string mName;
  bool mOpen = false;

  // Destroys the window; always reports no error.
  Error Close();
  bool IsOpen() const { return mOpen; }
  // Widened to 64 bits for the library.
  void SetWindowProperty(int prop, float value);
  void SetWindowTitle(const std::string& title);
  void IMShow(Mat img);
  void MoveWindow(int x, int y);
  void ResizeWindow(int width, int height);
  // Waits up to delay ms for a key and processes the window system's events.
  int WaitKey(int delay);
};

// A named window with flags 0 (normal: resizable by program and user). name
// must not be empty.
Window NewWindow(const std::string& name);

// The code of the key pressed, or -1 when none came within delay milliseconds.
// A window shows a newly given image only once this has run.
int WaitKey(int delay);

// Windows opened and not yet closed by the calling thread.
int WindowThreadTies();

}  // namespace cvbind
