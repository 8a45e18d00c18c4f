package android.media;

public final class AudioFormat {
    public static final int ENCODING_PCM_16BIT = 2;
    public static final int CHANNEL_IN_STEREO = 12;
    public static final int CHANNEL_OUT_STEREO = 12;

    private final int encoding;
    private final int sampleRate;
    private final int channelMask;

    private AudioFormat(int encoding, int sampleRate, int channelMask) {
        this.encoding = encoding;
        this.sampleRate = sampleRate;
        this.channelMask = channelMask;
    }

    public int getEncoding() { return encoding; }
    public int getSampleRate() { return sampleRate; }
    public int getChannelMask() { return channelMask; }

    public static final class Builder {
        private int encoding = ENCODING_PCM_16BIT;
        private int sampleRate = 48000;
        private int channelMask = CHANNEL_IN_STEREO;

        public Builder setEncoding(int value) { encoding = value; return this; }
        public Builder setSampleRate(int value) { sampleRate = value; return this; }
        public Builder setChannelMask(int value) { channelMask = value; return this; }
        public AudioFormat build() { return new AudioFormat(encoding, sampleRate, channelMask); }
    }
}
