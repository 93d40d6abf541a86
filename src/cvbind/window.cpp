// The binding's window value: each operation calls one highgui wrapper.

#include "cvbind/window.h"

#include "cvbind/highgui.h"

namespace cvbind {
namespace {

// NewWindow adds one, Close removes one (see window.h).
thread_local int threadTies = 0;

}  // namespace

Window NewWindow(const std::string& name) {
  // The count is kept per thread and rises whatever the wrapper call below does.
  ++threadTies;
  wrap::Window_New(name.c_str(), 0);
  return Window{name, true};
}

Error Window::Close() {
  wrap::Window_Close(mName.c_str());
  // mOpen keeps a repeated Close of this object from subtracting twice. The zero check keeps the
  // count from going negative when the closing thread has no ties of its own.
  if (mOpen && threadTies > 0) --threadTies;
  mOpen = false;
  return std::nullopt;
}

void Window::SetWindowProperty(int prop, float value) {
  wrap::Window_SetProperty(mName.c_str(), prop, static_cast<double>(value));
}
void Window::SetWindowTitle(const std::string& title) { wrap::Window_SetTitle(mName.c_str(), title.c_str()); }
void Window::IMShow(Mat img) { wrap::Window_IMShow(mName.c_str(), img.mMat); }
void Window::MoveWindow(int x, int y) { wrap::Window_Move(mName.c_str(), x, y); }
void Window::ResizeWindow(int width, int height) { wrap::Window_Resize(mName.c_str(), width, height); }
// The qualified name reaches the free function; plain WaitKey would find this member and recurse.
int Window::WaitKey(int delay) { return cvbind::WaitKey(delay); }

int WaitKey(int delay) { return wrap::Window_WaitKey(delay); }

int WindowThreadTies() { return threadTies; }

}  // namespace cvbind
