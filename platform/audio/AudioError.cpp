/*
 * Maps each AudioError to the fixed number the log shows for it. Unknown, and any value outside
 * the listed cases, leaves the switch and returns -1.
 */
#include "platform/audio/AudioError.h"

int32_t AudioErrorNumber(AudioError error) {
  switch (error) {
    case AudioError::None:
      return 0;
    case AudioError::Driver:
      return 3;
    case AudioError::Handle:
      return 5;
    case AudioError::Format:
      return 6;
    case AudioError::NotOpen:
      return 8;
    case AudioError::AlreadyOpen:
      return 14;
    case AudioError::UnknownDevice:
      return 23;
    case AudioError::Unknown:
      break;
  }
  return -1;
}
