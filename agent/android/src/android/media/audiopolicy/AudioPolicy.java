package android.media.audiopolicy;

import android.content.Context;
import android.media.AudioFormat;
import android.media.AudioRecord;
import java.util.ArrayList;
import java.util.List;

/** An audio policy whose loop-back mixes can be recorded once it is registered. */
public class AudioPolicy {
    private final List<AudioMix> mixes;
    private final Context context;
    private volatile boolean registered;

    private AudioPolicy(Context context, List<AudioMix> mixes) {
        this.context = context;
        this.mixes = mixes;
    }

    public boolean isRegistered() { return registered; }
    public void setRegistered(boolean value) { registered = value; }
    public int mixCount() { return mixes.size(); }

    public AudioRecord createAudioRecordSink(AudioMix mix) {
        if (!registered || mix == null || !mixes.contains(mix)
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
        private final Context context;
        private final List<AudioMix> mixes = new ArrayList<>();

        public Builder(Context context) { this.context = context; }

        public Builder addMix(AudioMix mix) {
            if (mix == null) {
                throw new IllegalArgumentException("Illegal null AudioMix argument");
            }
            mixes.add(mix);
            return this;
        }

        public AudioPolicy build() {
            if (context == null || !"com.android.shell".equals(context.getOpPackageName())) {
                throw new SecurityException("audio policy needs the shell package identity");
            }
            return new AudioPolicy(context, mixes);
        }
    }
}
