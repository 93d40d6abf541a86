/* Public C interface of the QOX client library.
 *
 * Requests and replies cross this boundary as serialized schema messages in
 * CMessage records. Every returned buffer stays owned by the library: never
 * free it. A result held in a function's own slot is valid until the next call
 * of that function; a result of SetModalityGo, GetModalityGo or UpdateTextureGo
 * is valid until 149 further calls of those three together; the VersionGo text
 * until the next VersionGo. {0, NULL} means the reply could not be serialized.
 */
#ifndef QOX_CLIENT_H
#define QOX_CLIENT_H

#include <stdint.h>

#if defined(__GNUC__)
#define QOX_EXPORT __attribute__((visibility("default")))
#else
#define QOX_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CMessage {
  uint64_t len; /* byte count of the serialized message */
  void* data;   /* serialized message bytes */
} CMessage;

QOX_EXPORT char* VersionGo(void);
QOX_EXPORT CMessage SetupGo(CMessage setupClientProto);
QOX_EXPORT CMessage LoginUserGo(CMessage loginProto);
QOX_EXPORT CMessage GetRobotsGo(CMessage getRobotsProtoRequest);
QOX_EXPORT CMessage ConnectGo(CMessage chosenRobotProto);
QOX_EXPORT CMessage OpenModalityGo(const char* robotId, CMessage openModalityProto);
QOX_EXPORT CMessage SetModalityGo(const char* robotId, const char* modality, int dataType, CMessage sample);
QOX_EXPORT CMessage GetModalityGo(const char* robotId, const char* modality, int blocking);
QOX_EXPORT CMessage UpdateTextureGo(const char* robotId, int textureIndex, unsigned char* buffer,
                                    unsigned int length, int channelOrder);
QOX_EXPORT CMessage CloseModalityGo(const char* robotId, const char* modality);
QOX_EXPORT CMessage DisconnectGo(const char* robotId);
QOX_EXPORT void CloseClientInterfaceGo(void);

#ifdef __cplusplus
}
#endif

#endif /* QOX_CLIENT_H */
