#pragma once
// dnn wrapper family: neural-network inference. A Net handle is a heap
// network (Net_Close); a Layer handle a heap shared reference to one of its
// layers (Layer_Close). Blobs are four-dimensional 32-bit float matrices
// (images, channels, height, width). Truth values come back as integers.

#include <opencv2/dnn.hpp>

#include <cstdint>

#include "cvbind/records.h"

namespace cvbind::wrap {

CVBIND_API cv::dnn::Net* Net_ReadNet(const char* model, const char* config);
// From copies of the two buffers.
CVBIND_API cv::dnn::Net* Net_ReadNetBytes(const char* framework, ByteArray model, ByteArray config);
CVBIND_API cv::dnn::Net* Net_ReadNetFromCaffe(const char* prototxt, const char* caffeModel);
CVBIND_API cv::dnn::Net* Net_ReadNetFromCaffeBytes(ByteArray prototxt, ByteArray caffeModel);
CVBIND_API cv::dnn::Net* Net_ReadNetFromTensorflow(const char* model);
CVBIND_API cv::dnn::Net* Net_ReadNetFromTensorflowBytes(ByteArray model);
// A binary model file, evaluation mode.
CVBIND_API cv::dnn::Net* Net_ReadNetFromTorch(const char* model);
CVBIND_API cv::dnn::Net* Net_ReadNetFromONNX(const char* model);
CVBIND_API cv::dnn::Net* Net_ReadNetFromONNXBytes(ByteArray model);
// Null is ignored.
CVBIND_API void Net_Close(cv::dnn::Net* net);
CVBIND_API int Net_Empty(cv::dnn::Net* net);
CVBIND_API void Net_SetInput(cv::dnn::Net* net, cv::Mat* blob, const char* name);
// A new matrix with the named output.
CVBIND_API cv::Mat* Net_Forward(cv::dnn::Net* net, const char* outputName);
// outputBlobs receives a new array of new matrices, one per name, in order.
CVBIND_API void Net_ForwardLayers(cv::dnn::Net* net, Mats* outputBlobs, CStrings outBlobNames);
CVBIND_API void Net_SetPreferableBackend(cv::dnn::Net* net, int backend);
CVBIND_API void Net_SetPreferableTarget(cv::dnn::Net* net, int target);
// The total time of the last inference in ticks.
CVBIND_API int64_t Net_GetPerfProfile(cv::dnn::Net* net);
CVBIND_API void Net_GetUnconnectedOutLayers(cv::dnn::Net* net, IntVector* res);
// names receives new copies (CStrings_Close), valid after the network is closed.
CVBIND_API void Net_GetLayerNames(cv::dnn::Net* net, CStrings* names);
CVBIND_API cv::Ptr<cv::dnn::Layer>* Net_GetLayer(cv::dnn::Net* net, int layerid);
// Null is ignored.
CVBIND_API void Layer_Close(cv::Ptr<cv::dnn::Layer>* layer);
CVBIND_API int Layer_InputNameToIndex(cv::Ptr<cv::dnn::Layer>* layer, const char* name);
CVBIND_API int Layer_OutputNameToIndex(cv::Ptr<cv::dnn::Layer>* layer, const char* name);
// Pointers into the layer, valid while it lives.
CVBIND_API const char* Layer_GetName(cv::Ptr<cv::dnn::Layer>* layer);
CVBIND_API const char* Layer_GetType(cv::Ptr<cv::dnn::Layer>* layer);

CVBIND_API cv::Mat* Net_BlobFromImage(cv::Mat* image, double scalefactor, Size size, Scalar mean, bool swapRB,
                                      bool crop);
CVBIND_API void Net_BlobFromImages(Mats images, cv::Mat* blob, double scalefactor, Size size, Scalar mean,
                                   bool swapRB, bool crop);
// images receives a new array of new matrices.
CVBIND_API void Net_ImagesFromBlob(cv::Mat* blob, Mats* images);
// A height × width view of one plane of the blob; close it before the blob.
CVBIND_API cv::Mat* Net_GetBlobChannel(cv::Mat* blob, int imgidx, int chnidx);
CVBIND_API Scalar Net_GetBlobSize(cv::Mat* blob);

// indices receives a new array of the kept boxes' positions (IntVector_Close).
CVBIND_API void NMSBoxes(Rects bboxes, FloatVector scores, float scoreThreshold, float nmsThreshold,
                         IntVector* indices);
CVBIND_API void NMSBoxesWithParams(Rects bboxes, FloatVector scores, float scoreThreshold, float nmsThreshold,
                                   IntVector* indices, float eta, int topK);

}  // namespace cvbind::wrap
