// The event registration token of the Windows SDK, which the WebView2 header
// includes and MinGW-w64 does not ship: one 64-bit value.
#pragma once

typedef struct EventRegistrationToken {
  __int64 value;
} EventRegistrationToken;
