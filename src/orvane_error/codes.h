#pragma once
// The code table: the Code of every Error record the library makes.
//
// A code belongs to the operation that raises it, so one cause can carry
// different codes in different operations, and one code can stand for
// several causes of one operation. The host reads these numbers, so a value
// never changes; a new cause takes the code of the operation it fails.
// Negative values are not the library's: they carry the audio-device
// library's own result codes (-1 to -35) unchanged.

#include <cstdint>

namespace orvane_error {
namespace codes {

// Unscoped, so a record's int32 code compares with a name as it is, and
// scoped by the namespace, so every use spells Code::Name. Nothing converts
// a number to a Code implicitly: a bare number never reaches WrapCustom.
enum Code : int32_t {
  // No code of its own: every success record, a refusal that carries only a
  // text (robot already connected, not marked available), and an inner
  // failure that its caller wraps with its own code.
  Uncoded = 0,
  // A value outside its enumeration (connection mode, reliability, client
  // type, network mode).
  IncorrectValue = 1,
  // Robot not found in a list; the robot lookup reports it onward as
  // RobotUnavailable.
  RobotNotListed = 3,
  // Robot does not exist or is not available (connect); robot not connected
  // (open modality).
  RobotUnavailable = 5,
  // Robot not in the last robot list, or not online (connect).
  RobotOffline = 8,
  // Robot not connected (disconnect).
  DisconnectRefused = 9,
  // Serializing a message failed.
  SerializeFailed = 11,
  // Parsing a message failed, also a host sample whose payload does not parse
  // as its data type.
  ParseFailed = 12,
  // An answer from the cloud, the hub or the robot does not parse (ICE server
  // list, robot list, SDP answer, open-modality reply).
  AnswerUnreadable = 15,
  // Encoding the SDP offer as JSON failed.
  OfferEncodeFailed = 16,
  // Starting the log failed.
  StartLoggingFailed = 17,
  // The geolocation request failed.
  GeolocationFailed = 18,
  // Not logged in, or the credentials file unreadable.
  NotLoggedIn = 19,
  // No receive buffer for the modality; robot not connected (get modality,
  // texture).
  GetRefused = 21,
  // Set-modality refused: robot not connected, modality not an input of the
  // robot, or not open.
  SetRefused = 22,
  // Close-modality refused or failed.
  CloseRefused = 23,
  // Creating, running or closing the peer connection failed.
  PeerConnectionFailed = 25,
  // The local network's listen or dial failed.
  ListenFailed = 26,
  // Dialling the cloud websocket failed (also its settings and TLS material).
  DialFailed = 27,
  // A send on the local network or a data channel failed.
  SendFailed = 28,
  // A read failed.
  ReadFailed = 29,
  // The local-network connection ended.
  ConnectionEnded = 31,
  // The channel is not open.
  ChannelNotOpen = 32,
  // A peer's code, never raised here: a failed read with it keeps the
  // modality open.
  Peer33 = 33,
  // The channel or the websocket is not connected, or a write on the
  // websocket failed.
  NotConnected = 34,
  // The data channel is already open.
  ChannelAlreadyOpen = 35,
  // Creating a data channel failed, or the modality has no channel record.
  CreateChannelFailed = 36,
  // The modality is not offered by or not allowed for the robot.
  ModalityNotAllowed = 37,
  // A data type that the sample decoding does not recognise.
  UnknownDataType = 38,
  // Signalling timed out or failed (SDP answer, candidates, connect or
  // disconnect reply, an answer the signalling task no longer takes).
  SignallingFailed = 41,
  // Made at load for a sample store the library does not have; never
  // returned.
  ModalityNotInStore = 42,
  // Made at load for a sample store the library does not have; never
  // returned.
  SampleNotRefreshed = 43,
  // A peer's code, never raised here: a connect attempt that fails with it
  // is not retried.
  Peer44 = 44,
  // The video decoder refused a packet.
  DecoderRefusedPacket = 45,
  // The video encoder gave no packet.
  EncoderNoPacket = 46,
  // The video decoder gave no frame.
  DecoderNoFrame = 47,
  // The video encoder refused a frame.
  EncoderRefusedFrame = 48,
  // Unsupported video format, or the decoder did not open.
  DecoderOpenFailed = 49,
  // The video encoder did not start.
  EncoderStartFailed = 50,
  // An image of the wrong size for its encoder.
  ImageWrongSize = 51,
  // A peer's code, never raised here: a failed read with it keeps the
  // modality open.
  Peer53 = 53,
  // No data available: empty receive buffer, blocking limit reached, no audio
  // data, a sample list without samples.
  NoData = 54,
  // A fault trapped while encoding video, the depth colouring included.
  EncodeFault = 55,
  // Setup has not been called.
  SetupNotCalled = 58,
  // Called after the client was closed.
  ClientClosed = 59,
  // Deciphering the credentials failed.
  DecipherFailed = 61,
  // The companion hub is unreachable.
  HubUnreachable = 62,
  // Texture index out of range, or a texture block the library cannot take.
  TextureRefused = 69,
  // Depth decoding failed; only logged, never returned.
  DepthDecodeFailed = 77,
};

}  // namespace codes

using codes::Code;

}  // namespace orvane_error
