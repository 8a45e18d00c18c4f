package android.media;

import android.media.audiopolicy.AudioPolicy;
import dev.halvero.phonehost.EventLog;

/** Media volume changes and audio-policy registrations go to the phone's events file. */
public class AudioManager {
    public static final int STREAM_MUSIC = 3;
    public static final int ADJUST_MUTE = -100;
    public static final int ADJUST_UNMUTE = 100;
    public static final int SUCCESS = 0;
    public static final int ERROR = -1;

    public void adjustStreamVolume(int streamType, int direction, int flags) {
        EventLog.append("volume stream=" + streamType + " adjust=" + direction);
    }

    public static int registerAudioPolicyStatic(AudioPolicy policy) {
        if (policy == null || policy.isRegistered()) {
            return ERROR;
        }
        policy.setRegistered(true);
        EventLog.append("audiopolicy register mixes=" + policy.mixCount());
        return SUCCESS;
    }

    public static void unregisterAudioPolicyAsyncStatic(AudioPolicy policy) {
        if (policy == null) {
            throw new IllegalArgumentException("Illegal null AudioPolicy argument");
        }
        policy.setRegistered(false);
        EventLog.append("audiopolicy unregister");
    }
}
