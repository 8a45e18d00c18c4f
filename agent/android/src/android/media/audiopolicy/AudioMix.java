package android.media.audiopolicy;

import android.media.AudioFormat;

public final class AudioMix {
    public static final int ROUTE_FLAG_RENDER = 0x1;
    public static final int ROUTE_FLAG_LOOP_BACK = 0x2;
    public static final int ROUTE_FLAG_LOOP_BACK_RENDER = ROUTE_FLAG_LOOP_BACK | ROUTE_FLAG_RENDER;

    private final AudioMixingRule rule;
    private final AudioFormat format;
    private final int routeFlags;

    private AudioMix(AudioMixingRule rule, AudioFormat format, int routeFlags) {
        this.rule = rule;
        this.format = format;
        this.routeFlags = routeFlags;
    }

    public AudioFormat getFormat() { return format; }
    public int getRouteFlags() { return routeFlags; }
    public AudioMixingRule getRule() { return rule; }

    public static final class Builder {
        private final AudioMixingRule rule;
        private AudioFormat format;
        private int routeFlags;

        public Builder(AudioMixingRule rule) {
            if (rule == null) {
                throw new IllegalArgumentException("Illegal null AudioMixingRule argument");
            }
            this.rule = rule;
        }

        public Builder setFormat(AudioFormat value) { format = value; return this; }
        public Builder setRouteFlags(int value) { routeFlags = value; return this; }

        public AudioMix build() {
            if (format == null || routeFlags == 0) {
                throw new IllegalArgumentException("mix needs a format and route flags");
            }
            return new AudioMix(rule, format, routeFlags);
        }
    }
}
