// The engine's protocol description, for the transport's GET /json/protocol (debug/protocol.cc).
#ifndef VEXAL_DEBUG_PROTOCOL_H_
#define VEXAL_DEBUG_PROTOCOL_H_

// JSON: {"version": {"major": "1", "minor": "3"}, "domains": [...]}, and a line feed.
extern const char ENGINE_PROTOCOL_JSON[];

#endif  // VEXAL_DEBUG_PROTOCOL_H_
