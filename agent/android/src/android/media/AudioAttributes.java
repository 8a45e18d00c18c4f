package android.media;

public final class AudioAttributes {
    public static final int USAGE_MEDIA = 1;

    private final int usage;

    private AudioAttributes(int usage) { this.usage = usage; }

    public int getUsage() { return usage; }

    public static final class Builder {
        private int usage;

        public Builder setUsage(int value) { usage = value; return this; }
        public AudioAttributes build() { return new AudioAttributes(usage); }
    }
}
