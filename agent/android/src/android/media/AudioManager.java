package android.media;

import android.content.Context;
import android.media.audiopolicy.AudioPolicy;
import dev.halvero.phonehost.AudioService;
import dev.halvero.phonehost.EventLog;

/**
 * Media volume changes and audio-policy registrations go to the phone's events file. The
 * static registration calls are package-private on every release; the public ones are
 * the instance methods.
 */
public class AudioManager {
    public static final int STREAM_MUSIC = 3;
    public static final int ADJUST_MUTE = -100;
    public static final int ADJUST_UNMUTE = 100;
    public static final int SUCCESS = 0;
    public static final int ERROR = -1;

    public AudioManager() {}

    public AudioManager(Context context) {}

    public void adjustStreamVolume(int streamType, int direction, int flags) {
        EventLog.append("volume stream=" + streamType + " adjust=" + direction);
    }

    public int registerAudioPolicy(AudioPolicy policy) {
        return registerAudioPolicyStatic(policy);
    }

    static int registerAudioPolicyStatic(AudioPolicy policy) {
        if (policy == null) {
            throw new IllegalArgumentException("Illegal null AudioPolicy argument");
        }
        String regId = AudioService.register(policy);
        if (regId == null) {
            return ERROR;
        }
        policy.setRegistration(regId);
        return SUCCESS;
    }

    public void unregisterAudioPolicyAsync(AudioPolicy policy) {
        unregisterAudioPolicyAsyncStatic(policy);
    }

    static void unregisterAudioPolicyAsyncStatic(AudioPolicy policy) {
        if (policy == null) {
            throw new IllegalArgumentException("Illegal null AudioPolicy argument");
        }
        AudioService.unregister(policy);
        policy.reset();
    }

    public void unregisterAudioPolicy(AudioPolicy policy) {
        if (policy == null) {
            throw new NullPointerException("Illegal null AudioPolicy argument");
        }
        AudioService.unregister(policy);
        policy.reset();
    }
}
