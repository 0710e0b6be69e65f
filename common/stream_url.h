#pragma once

#include <QString>

// Whether url names a stream on the network: one of the schemes http, https, rtmp, rtmps, rtsp, mms,
// mmsh and mmst in any letter case, then "://" and a non-empty host. Anything else a server could
// send (file:, a local or UNC path, a bare name, libmpv's own inputs such as av:, lavfi: or memory:)
// is not one, so a reply from a server can never make the player open a local file or device.
bool is_network_stream_url(const QString& url);
