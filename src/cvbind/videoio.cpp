// videoio wrapper family.

#include "cvbind/videoio.h"

#include <opencv2/videoio.hpp>

#include <cstring>

#include "cvbind/convert.h"

namespace cvbind::wrap {

cv::VideoCapture* VideoCapture_New() {
  try {
    return new cv::VideoCapture();
  } CVBIND_CATCH(nullptr)
}

void VideoCapture_Close(cv::VideoCapture* v) {
  try {
    delete v;
  } CVBIND_CATCH()
}

// CAP_ANY leaves the choice of backend to OpenCV. A failure is reported under the name of the
// function called here.
int VideoCapture_Open(cv::VideoCapture* v, const char* uri) { return VideoCapture_OpenWithAPI(v, uri, cv::CAP_ANY); }

int VideoCapture_OpenWithAPI(cv::VideoCapture* v, const char* uri, int apiPreference) {
  try {
    // Opening releases a source that was open before. 0 stands for a refused source as well as for
    // an exception.
    return v->open(uri, apiPreference) ? 1 : 0;
  } CVBIND_CATCH(0)
}

int VideoCapture_OpenDevice(cv::VideoCapture* v, int device) {
  return VideoCapture_OpenDeviceWithAPI(v, device, cv::CAP_ANY);
}

int VideoCapture_OpenDeviceWithAPI(cv::VideoCapture* v, int device, int apiPreference) {
  try {
    return v->open(device, apiPreference) ? 1 : 0;
  } CVBIND_CATCH(0)
}

void VideoCapture_Set(cv::VideoCapture* v, int prop, double param) {
  try {
    // The library's success flag is not passed on; VideoCapture_Get can read the value back.
    v->set(prop, param);
  } CVBIND_CATCH()
}

double VideoCapture_Get(cv::VideoCapture* v, int prop) {
  try {
    // An exception also gives 0, so 0 is not proof of a stored value.
    return v->get(prop);
  } CVBIND_CATCH(0)
}

int VideoCapture_IsOpened(cv::VideoCapture* v) {
  try {
    return v->isOpened() ? 1 : 0;
  } CVBIND_CATCH(0)
}

int VideoCapture_Read(cv::VideoCapture* v, cv::Mat* buf) {
  try {
    // Grabs and decodes in one step; 0 is also the normal result at the end of a file.
    return v->read(*buf) ? 1 : 0;
  } CVBIND_CATCH(0)
}

void VideoCapture_Grab(cv::VideoCapture* v, int skip) {
  try {
    // A skip of 0 or less grabs nothing, and a failed grab does not end the loop early.
    for (int i = 0; i < skip; ++i) v->grab();
  } CVBIND_CATCH()
}

int VideoCapture_Retrieve(cv::VideoCapture* v, cv::Mat* buf) {
  try {
    // Decodes the frame grabbed last: after VideoCapture_Grab(v, 5) that is the fifth one.
    return v->retrieve(*buf) ? 1 : 0;
  } CVBIND_CATCH(0)
}

cv::VideoWriter* VideoWriter_New() {
  try {
    return new cv::VideoWriter();
  } CVBIND_CATCH(nullptr)
}

void VideoWriter_Close(cv::VideoWriter* vw) {
  try {
    delete vw;
  } CVBIND_CATCH()
}

void VideoWriter_Open(cv::VideoWriter* vw, const char* name, const char* codec, double fps, int width, int height,
                      bool isColor) {
  try {
    // Reading four characters of a shorter string would run past its end.
    CV_Assert(std::strlen(codec) >= 4);
    // For "MJPG" the bytes 4D, 4A, 50, 47 give 0x47504A4D.
    const int fourcc = cv::VideoWriter::fourcc(codec[0], codec[1], codec[2], codec[3]);
    // The result of open is dropped, so callers ask VideoWriter_IsOpened.
    vw->open(name, fourcc, fps, cv::Size(width, height), isColor);
  } CVBIND_CATCH()
}

int VideoWriter_IsOpened(cv::VideoWriter* vw) {
  try {
    return vw->isOpened() ? 1 : 0;
  } CVBIND_CATCH(0)
}

void VideoWriter_Write(cv::VideoWriter* vw, cv::Mat* mat) {
  try {
    vw->write(*mat);
  } CVBIND_CATCH()
}

}  // namespace cvbind::wrap
