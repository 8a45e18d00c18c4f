package android.media.audiopolicy;

import android.content.Context;
import android.media.AudioFormat;
import android.media.AudioRecord;
import dev.halvero.phonehost.AudioService;
import java.util.ArrayList;
import java.util.List;

/** An audio policy whose loop-back mixes can be recorded once it is registered. */
public class AudioPolicy {
    public static final int POLICY_STATUS_UNREGISTERED = 1;
    public static final int POLICY_STATUS_REGISTERED = 2;

    private final List<AudioMix> hostMixes;
    private Context mContext;
    private int mStatus = POLICY_STATUS_UNREGISTERED;

    private AudioPolicy(Context context, List<AudioMix> mixes) {
        mContext = context;
        hostMixes = mixes;
        AudioService.policyBuilt(this, context, mixes.size());
    }

    public synchronized int getStatus() { return mStatus; }

    /** The audio service's answer to a registration: its id, or null/empty when it refused. */
    public synchronized void setRegistration(String regId) {
        mStatus = regId == null || regId.isEmpty() ? POLICY_STATUS_UNREGISTERED : POLICY_STATUS_REGISTERED;
    }

    public void reset() { setRegistration(null); }

    public AudioRecord createAudioRecordSink(AudioMix mix) {
        if (getStatus() != POLICY_STATUS_REGISTERED || mix == null || !hostMixes.contains(mix)
                || (mix.getRouteFlags() & AudioMix.ROUTE_FLAG_LOOP_BACK) == 0) {
            return null;
        }
        AudioFormat f = mix.getFormat();
        return new SinkRecord(f.getSampleRate(), f.getChannelMask(), f.getEncoding());
    }

    /** The recorder of a mix (a subclass, since the recorder's own constructor is for sources). */
    private static final class SinkRecord extends AudioRecord {
        SinkRecord(int rate, int channels, int encoding) {
            super(8, rate, channels, encoding, AudioRecord.getMinBufferSize(rate, channels, encoding));
        }
    }

    public static class Builder {
        private final Context mContext;
        private final List<AudioMix> hostMixes = new ArrayList<>();

        public Builder(Context context) { mContext = context; }

        public Builder addMix(AudioMix mix) {
            if (mix == null) {
                throw new IllegalArgumentException("Illegal null AudioMix argument");
            }
            hostMixes.add(mix);
            return this;
        }

        public AudioPolicy build() {
            if (mContext == null || !"com.android.shell".equals(mContext.getOpPackageName())) {
                throw new SecurityException("audio policy needs the shell package identity");
            }
            return new AudioPolicy(mContext, hostMixes);
        }
    }
}
