#pragma once
// videoio wrapper family: capture objects (files, streams, devices) and video
// file writers. Truth values come back as integers (1 true, 0 false).

#include <opencv2/videoio.hpp>

#include "cvbind/records.h"

namespace cvbind::wrap {

// A new closed capture object; null is ignored by Close, which releases the source.
CVBIND_API cv::VideoCapture* VideoCapture_New();
CVBIND_API void VideoCapture_Close(cv::VideoCapture* v);
CVBIND_API int VideoCapture_Open(cv::VideoCapture* v, const char* uri);
CVBIND_API int VideoCapture_OpenWithAPI(cv::VideoCapture* v, const char* uri, int apiPreference);
CVBIND_API int VideoCapture_OpenDevice(cv::VideoCapture* v, int device);
CVBIND_API int VideoCapture_OpenDeviceWithAPI(cv::VideoCapture* v, int device, int apiPreference);
CVBIND_API void VideoCapture_Set(cv::VideoCapture* v, int prop, double param);
CVBIND_API double VideoCapture_Get(cv::VideoCapture* v, int prop);
CVBIND_API int VideoCapture_IsOpened(cv::VideoCapture* v);
CVBIND_API int VideoCapture_Read(cv::VideoCapture* v, cv::Mat* buf);
// Grabs skip frames and drops them.
CVBIND_API void VideoCapture_Grab(cv::VideoCapture* v, int skip);
CVBIND_API int VideoCapture_Retrieve(cv::VideoCapture* v, cv::Mat* buf);

// A new closed writer; Close finishes the file, null is ignored.
CVBIND_API cv::VideoWriter* VideoWriter_New();
CVBIND_API void VideoWriter_Close(cv::VideoWriter* vw);
// The codec's first four characters make the four-character code (first
// character in the lowest byte); a shorter codec string is refused.
CVBIND_API void VideoWriter_Open(cv::VideoWriter* vw, const char* name, const char* codec, double fps, int width,
                                 int height, bool isColor);
CVBIND_API int VideoWriter_IsOpened(cv::VideoWriter* vw);
CVBIND_API void VideoWriter_Write(cv::VideoWriter* vw, cv::Mat* mat);

}  // namespace cvbind::wrap
