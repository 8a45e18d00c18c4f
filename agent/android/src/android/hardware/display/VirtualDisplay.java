package android.hardware.display;

import android.view.Surface;

/** A display that mirrors display 0 into a surface until released. */
public final class VirtualDisplay {
    private final int displayId;
    private final VirtualDisplayConfig config;
    private Surface surface;

    VirtualDisplay(int displayId, VirtualDisplayConfig config) {
        this.displayId = displayId;
        this.config = config;
        setSurface(config.getSurface());
    }

    synchronized void setSurface(Surface next) {
        if (surface != null) {
            surface.setMirrored(false);
        }
        surface = next;
        if (surface != null) {
            surface.setMirrored(true);
        }
    }

    public Surface getSurface() { return surface; }
    public void release() { setSurface(null); }

    @Override
    public String toString() {
        return "VirtualDisplay{id=" + displayId + ", name=" + config.getName() + ", " + config.getWidth() + "x"
                + config.getHeight() + ", flags=" + config.getFlags() + "}";
    }

    public abstract static class Callback {
        public void onPaused() {}
        public void onResumed() {}
        public void onStopped() {}
    }
}
