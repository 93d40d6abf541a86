#pragma once
// highgui wrapper family: named windows and trackbars. The library keeps each
// window's state under its name. Windows need a display; without one Qt ends
// the process (tests run with QT_QPA_PLATFORM=offscreen).

#include <opencv2/highgui.hpp>

#include "cvbind/records.h"

namespace cvbind::wrap {

CVBIND_API void Window_New(const char* winname, int flags);
CVBIND_API void Window_Close(const char* winname);
CVBIND_API void Window_IMShow(const char* winname, cv::Mat* mat);
CVBIND_API double Window_GetProperty(const char* winname, int flag);
CVBIND_API void Window_SetProperty(const char* winname, int flag, double value);
CVBIND_API void Window_SetTitle(const char* winname, const char* title);
// The code of the key pressed, or -1 when none came within delay milliseconds.
CVBIND_API int Window_WaitKey(int delay);
CVBIND_API void Window_Move(const char* winname, int x, int y);
CVBIND_API void Window_Resize(const char* winname, int width, int height);
// Interactive selection (crosshair shown, from a corner, notice printed): the
// window shows the image and the user drags rectangles. Blocks until done.
CVBIND_API Rect Window_SelectROI(const char* winname, cv::Mat* img);
// A new array (Rects_Close).
CVBIND_API Rects Window_SelectROIs(const char* winname, cv::Mat* img);

// Trackbars: the window name first, the trackbar name second.
CVBIND_API void Trackbar_Create(const char* winname, const char* trackname, int max);
// Bound to the caller's integer, which must outlive the trackbar.
CVBIND_API void Trackbar_CreateWithValue(const char* winname, const char* trackname, int* value, int max);
CVBIND_API int Trackbar_GetPos(const char* winname, const char* trackname);
CVBIND_API void Trackbar_SetPos(const char* winname, const char* trackname, int pos);
CVBIND_API void Trackbar_SetMin(const char* winname, const char* trackname, int pos);
CVBIND_API void Trackbar_SetMax(const char* winname, const char* trackname, int pos);

}  // namespace cvbind::wrap
