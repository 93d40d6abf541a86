// highgui wrapper family.

#include <opencv2/highgui.hpp>

#include "cvbind/convert.h"
#include "cvbind/highgui.h"

namespace cvbind::wrap {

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

}  // namespace cvbind::wrap
