// dnn wrapper family.

#include "cvbind/dnn.h"

#include "cvbind/convert.h"

namespace cvbind::wrap {
namespace {

// Gives the parsers a vector of their own. As a temporary it lives until the end of the calling
// statement, so the caller's buffer is no longer needed once the read returns.
std::vector<uchar> Bytes(ByteArray b) { return Copy(reinterpret_cast<const uchar*>(b.data), b.length); }

// Moves the network a reader returned onto the heap, giving the caller a handle that Net_Close
// deletes.
cv::dnn::Net* NewNet(cv::dnn::Net net) { return new cv::dnn::Net(std::move(net)); }

}  // namespace

cv::dnn::Net* Net_ReadNet(const char* model, const char* config) {
  try {
    return NewNet(cv::dnn::readNet(model, config, ""));
  } CVBIND_CATCH(nullptr)
}

cv::dnn::Net* Net_ReadNetBytes(const char* framework, ByteArray model, ByteArray config) {
  try {
    // The model comes before the config here, whereas the Caffe reader below takes its prototxt,
    // the config, first.
    return NewNet(cv::dnn::readNet(framework, Bytes(model), Bytes(config)));
  } CVBIND_CATCH(nullptr)
}

cv::dnn::Net* Net_ReadNetFromCaffe(const char* prototxt, const char* caffeModel) {
  try {
    return NewNet(cv::dnn::readNetFromCaffe(prototxt, caffeModel));
  } CVBIND_CATCH(nullptr)
}

cv::dnn::Net* Net_ReadNetFromCaffeBytes(ByteArray prototxt, ByteArray caffeModel) {
  try {
    return NewNet(cv::dnn::readNetFromCaffe(Bytes(prototxt), Bytes(caffeModel)));
  } CVBIND_CATCH(nullptr)
}

cv::dnn::Net* Net_ReadNetFromTensorflow(const char* model) {
  try {
    return NewNet(cv::dnn::readNetFromTensorflow(model));
  } CVBIND_CATCH(nullptr)
}

cv::dnn::Net* Net_ReadNetFromTensorflowBytes(ByteArray model) {
  try {
    return NewNet(cv::dnn::readNetFromTensorflow(Bytes(model)));
  } CVBIND_CATCH(nullptr)
}

cv::dnn::Net* Net_ReadNetFromTorch(const char* model) {
  try {
    return NewNet(cv::dnn::readNetFromTorch(model, true, true));
  } CVBIND_CATCH(nullptr)
}

cv::dnn::Net* Net_ReadNetFromONNX(const char* model) {
  try {
    return NewNet(cv::dnn::readNetFromONNX(model));
  } CVBIND_CATCH(nullptr)
}

cv::dnn::Net* Net_ReadNetFromONNXBytes(ByteArray model) {
  try {
    return NewNet(cv::dnn::readNetFromONNX(Bytes(model)));
  } CVBIND_CATCH(nullptr)
}

void Net_Close(cv::dnn::Net* net) { delete net; }

int Net_Empty(cv::dnn::Net* net) {
  try {
    return net->empty() ? 1 : 0;
  } CVBIND_CATCH(0)
}

void Net_SetInput(cv::dnn::Net* net, cv::Mat* blob, const char* name) {
  try {
    // Inputs have to be set before a forward call can use them; name selects which input of the
    // network receives the blob.
    net->setInput(*blob, name);
  } CVBIND_CATCH()
}

cv::Mat* Net_Forward(cv::dnn::Net* net, const char* outputName) {
  try {
    return NewHandle(net->forward(outputName));
  } CVBIND_CATCH(nullptr)
}

void Net_ForwardLayers(cv::dnn::Net* net, Mats* outputBlobs, CStrings outBlobNames) {
  try {
    // Copies each C string into a library string. Clamping the length at zero makes a negative
    // count an empty range instead of one whose end lies before its start.
    std::vector<cv::String> names(outBlobNames.strs, outBlobNames.strs + std::max(outBlobNames.length, 0));
    std::vector<cv::Mat> blobs;
    // The results go into a local vector first, so outputBlobs keeps its old contents if inference
    // throws.
    net->forward(blobs, names);
    *outputBlobs = ToMats(blobs);
  } CVBIND_CATCH()
}

void Net_SetPreferableBackend(cv::dnn::Net* net, int backend) {
  try {
    net->setPreferableBackend(backend);
  } CVBIND_CATCH()
}

void Net_SetPreferableTarget(cv::dnn::Net* net, int target) {
  try {
    net->setPreferableTarget(target);
  } CVBIND_CATCH()
}

int64_t Net_GetPerfProfile(cv::dnn::Net* net) {
  try {
    // The library insists on this output for the per-layer times; just the returned total is
    // passed on. Dividing it by GetTickFrequency gives seconds.
    std::vector<double> layerTimes;
    return net->getPerfProfile(layerTimes);
  } CVBIND_CATCH(0)
}

void Net_GetUnconnectedOutLayers(cv::dnn::Net* net, IntVector* res) {
  try {
    *res = ToIntVector(net->getUnconnectedOutLayers());
  } CVBIND_CATCH()
}

void Net_GetLayerNames(cv::dnn::Net* net, CStrings* names) {
  try {
    *names = ToCStrings(net->getLayerNames());
  } CVBIND_CATCH()
}

cv::Ptr<cv::dnn::Layer>* Net_GetLayer(cv::dnn::Net* net, int layerid) {
  try {
    // The handle is a counted reference of its own, so the layer survives Net_Close until
    // Layer_Close drops it.
    return new cv::Ptr<cv::dnn::Layer>(net->getLayer(layerid));
  } CVBIND_CATCH(nullptr)
}

void Layer_Close(cv::Ptr<cv::dnn::Layer>* layer) { delete layer; }

int Layer_InputNameToIndex(cv::Ptr<cv::dnn::Layer>* layer, const char* name) {
  try {
    // The failure value is -1 because 0 is a valid index.
    return (*layer)->inputNameToIndex(name);
  } CVBIND_CATCH(-1)
}

int Layer_OutputNameToIndex(cv::Ptr<cv::dnn::Layer>* layer, const char* name) {
  try {
    return (*layer)->outputNameToIndex(name);
  } CVBIND_CATCH(-1)
}

const char* Layer_GetName(cv::Ptr<cv::dnn::Layer>* layer) { return (*layer)->name.c_str(); }
const char* Layer_GetType(cv::Ptr<cv::dnn::Layer>* layer) { return (*layer)->type.c_str(); }

cv::Mat* Net_BlobFromImage(cv::Mat* image, double scalefactor, Size size, Scalar mean, bool swapRB, bool crop) {
  try {
    // The depth is fixed at 32-bit float, which Net_GetBlobChannel requires. The mean is
    // subtracted before scaling: a pixel of 255 with mean 127.5 and factor 1/127.5 becomes 1.
    return NewHandle(cv::dnn::blobFromImage(*image, scalefactor, ToCv(size), ToCv(mean), swapRB, crop, CV_32F));
  } CVBIND_CATCH(nullptr)
}

void Net_BlobFromImages(Mats images, cv::Mat* blob, double scalefactor, Size size, Scalar mean, bool swapRB,
                        bool crop) {
  try {
    // Writes into the caller's matrix instead of returning a new handle; the first dimension of
    // the result counts the images.
    cv::dnn::blobFromImages(ToMatVector(images), *blob, scalefactor, ToCv(size), ToCv(mean), swapRB, crop, CV_32F);
  } CVBIND_CATCH()
}

void Net_ImagesFromBlob(cv::Mat* blob, Mats* images) {
  try {
    std::vector<cv::Mat> list;
    cv::dnn::imagesFromBlob(*blob, list);
    *images = ToMats(list);
  } CVBIND_CATCH()
}

cv::Mat* Net_GetBlobChannel(cv::Mat* blob, int imgidx, int chnidx) {
  try {
    // The plane must lie inside the blob.
    CV_Assert(blob->dims == 4 && blob->depth() == CV_32F);
    // For a 2×3×224×224 blob the valid indexes are 0 to 1 for the image and 0 to 2 for the
    // channel.
    CV_Assert(imgidx >= 0 && imgidx < blob->size[0] && chnidx >= 0 && chnidx < blob->size[1]);
    // This constructor wraps the pointer without copying or counting a reference. Writes through
    // the view change the blob, and the view dangles once the blob's data is released.
    return new cv::Mat(blob->size[2], blob->size[3], CV_32F, blob->ptr<float>(imgidx, chnidx));
  } CVBIND_CATCH(nullptr)
}

Scalar Net_GetBlobSize(cv::Mat* blob) {
  try {
    // Starts as four zeros, so a matrix of fewer dimensions leaves the rest at 0: a 3×5 matrix
    // gives (3, 5, 0, 0).
    cv::Scalar sizes;
    // The cap matters because a Scalar has room for four values, while a matrix may have more
    // dimensions.
    for (int i = 0; i < std::min(blob->dims, 4); ++i) sizes[i] = blob->size[i];
    return FromCv(sizes);
  } CVBIND_CATCH(Scalar{})
}

void NMSBoxesWithParams(Rects bboxes, FloatVector scores, float scoreThreshold, float nmsThreshold,
                        IntVector* indices, float eta, int topK) {
  try {
    std::vector<int> kept;
    // Boxes and scores are matched by position and must be equal in number, or the library throws.
    // The entries of kept are positions in the input arrays.
    cv::dnn::NMSBoxes(ToVector<cv::Rect>(bboxes.rects, bboxes.length), Copy(scores.val, scores.length),
                      scoreThreshold, nmsThreshold, kept, eta, topK);
    *indices = ToIntVector(kept);
  } CVBIND_CATCH()
}

void NMSBoxes(Rects bboxes, FloatVector scores, float scoreThreshold, float nmsThreshold, IntVector* indices) {
  // An eta of 1 keeps the overlap threshold constant and a topK of 0 sets no limit on candidates.
  // With an eta of 0.9, a threshold of 0.6 would drop to 0.54 after the first kept box.
  NMSBoxesWithParams(bboxes, scores, scoreThreshold, nmsThreshold, indices, 1.f, 0);
}

}  // namespace cvbind::wrap
