// highgui wrapper family.

#include <opencv2/highgui.hpp>

#include "cvbind/convert.h"
#include "cvbind/highgui.h"

namespace cvbind::wrap {

// Forwards window and trackbar calls to OpenCV's highgui and keeps its exceptions from reaching
// the caller. Each body is a try block closed by CVBIND_CATCH, whose argument is the result
// returned on failure. No handle is passed around: the window name ties the calls together, so a
// window has to exist before trackbars are attached to it.
void Window_New(const char* winname, int flags) {
  try {
    cv::namedWindow(winname, flags);
  } CVBIND_CATCH()
}

void Window_Close(const char* winname) {
  try {
    cv::destroyWindow(winname);
  } CVBIND_CATCH()
}

void Window_IMShow(const char* winname, cv::Mat* mat) {
  try {
    // The image is dereferenced here, so mat must not be null. The window is painted only once
    // events are processed, as in Window_WaitKey.
    cv::imshow(winname, *mat);
  } CVBIND_CATCH()
}

double Window_GetProperty(const char* winname, int flag) {
  try {
    return cv::getWindowProperty(winname, flag);
  } CVBIND_CATCH(0)
}

void Window_SetProperty(const char* winname, int flag, double value) {
  try {
    cv::setWindowProperty(winname, flag, value);
  } CVBIND_CATCH()
}

void Window_SetTitle(const char* winname, const char* title) {
  try {
    cv::setWindowTitle(winname, title);
  } CVBIND_CATCH()
}

int Window_WaitKey(int delay) {
  try {
    // A delay of 0 or less waits without limit. A failure also gives -1, the same as no key.
    return cv::waitKey(delay);
  } CVBIND_CATCH(-1)
}

void Window_Move(const char* winname, int x, int y) {
  try {
    cv::moveWindow(winname, x, y);
  } CVBIND_CATCH()
}

void Window_Resize(const char* winname, int width, int height) {
  try {
    cv::resizeWindow(winname, width, height);
  } CVBIND_CATCH()
}

// OpenCV 4.6's selection takes no notice flag: it always prints its notice.
Rect Window_SelectROI(const char* winname, cv::Mat* img) {
  try {
    // A cancelled selection gives an empty rectangle too, so the caller cannot tell it from a
    // failure.
    return FromCv(cv::selectROI(winname, *img, true, false));
  } CVBIND_CATCH(Rect{})
}

Rects Window_SelectROIs(const char* winname, cv::Mat* img) {
  try {
    std::vector<cv::Rect> rois;
    cv::selectROIs(winname, *img, rois, true, false);
    return ToRects(rois);
  } CVBIND_CATCH(Rects{})
}

void Trackbar_Create(const char* winname, const char* trackname, int max) {
  try {
    // The library takes the trackbar name first, the reverse of this layer's order. With no bound
    // integer, the position is read through Trackbar_GetPos.
    cv::createTrackbar(trackname, winname, nullptr, max);
  } CVBIND_CATCH()
}

void Trackbar_CreateWithValue(const char* winname, const char* trackname, int* value, int max) {
  try {
    cv::createTrackbar(trackname, winname, value, max);
  } CVBIND_CATCH()
}

int Trackbar_GetPos(const char* winname, const char* trackname) {
  try {
    return cv::getTrackbarPos(trackname, winname);
  } CVBIND_CATCH(0)
}

void Trackbar_SetPos(const char* winname, const char* trackname, int pos) {
  try {
    cv::setTrackbarPos(trackname, winname, pos);
  } CVBIND_CATCH()
}

void Trackbar_SetMin(const char* winname, const char* trackname, int pos) {
  try {
    cv::setTrackbarMin(trackname, winname, pos);
  } CVBIND_CATCH()
}

void Trackbar_SetMax(const char* winname, const char* trackname, int pos) {
  try {
    cv::setTrackbarMax(trackname, winname, pos);
  } CVBIND_CATCH()
}

}  // namespace cvbind::wrap
