#pragma once
// The robots the logged-in user may reach through the cloud, asked over an
// open signalling websocket.

#include <utility>
#include <vector>

#include "orvane_error/error.h"
#include "orvane_msgs/records.h"
#include "orvane_transport/cloud/websocket_transport.h"

namespace orvane_utils {

// Sends a robot-list request (action 8, the range as GeoStruct, the user's
// token) and waits for the reply (RequestReply). On success every robot comes
// back with network mode "remote", the user's SecurityToken is replaced by the
// reply's, and the Error is the shared success record. On failure the list is
// empty and the user's token is kept:
//  - a send or read failure of the request (ws is then closed): its Error;
//  - a reply that is not a successful robot-list answer: the reply's Error, or
//    Code::ReadFailed when it carries none;
//  - a reply whose data does not parse: Code::ParseFailed.
// Runs on the caller's thread, which must be the only reader of ws meanwhile.
std::pair<std::vector<orvane_msgs::RobotDetails>, orvane_error::Error> GetRemoteRobots(
    orvane_transport::WebsocketTransport& ws, orvane_msgs::UserDetails& user, const orvane_msgs::GeoRangeStruct& geo);

}  // namespace orvane_utils
