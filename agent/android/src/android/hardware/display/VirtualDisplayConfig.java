package android.hardware.display;

import android.view.Surface;

public final class VirtualDisplayConfig {
    private final String name;
    private final int width;
    private final int height;
    private final int densityDpi;
    private final int flags;
    private final Surface surface;
    private final int displayIdToMirror;

    private VirtualDisplayConfig(Builder b) {
        name = b.name;
        width = b.width;
        height = b.height;
        densityDpi = b.densityDpi;
        flags = b.flags;
        surface = b.surface;
        displayIdToMirror = b.displayIdToMirror;
    }

    public String getName() { return name; }
    public int getWidth() { return width; }
    public int getHeight() { return height; }
    public int getDensityDpi() { return densityDpi; }
    public int getFlags() { return flags; }
    public Surface getSurface() { return surface; }
    public int getDisplayIdToMirror() { return displayIdToMirror; }

    public static final class Builder {
        private final String name;
        private final int width;
        private final int height;
        private final int densityDpi;
        private int flags;
        private Surface surface;
        private int displayIdToMirror;

        public Builder(String name, int width, int height, int densityDpi) {
            if (name == null || width <= 0 || height <= 0 || densityDpi <= 0) {
                throw new IllegalArgumentException("invalid virtual display configuration");
            }
            this.name = name;
            this.width = width;
            this.height = height;
            this.densityDpi = densityDpi;
        }

        public Builder setFlags(int value) { flags = value; return this; }
        public Builder setSurface(Surface value) { surface = value; return this; }
        public Builder setDisplayIdToMirror(int value) { displayIdToMirror = value; return this; }
        public VirtualDisplayConfig build() { return new VirtualDisplayConfig(this); }
    }
}
