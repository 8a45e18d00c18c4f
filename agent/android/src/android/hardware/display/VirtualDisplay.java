package android.hardware.display;

import android.view.Surface;
import dev.halvero.phonehost.Mirroring;

/** A display that mirrors display 0 into a surface until released. */
public final class VirtualDisplay {
    private final int hostDisplayId;
    private final VirtualDisplayConfig hostConfig;
    private Surface hostSurface;

    /** Made by the display service (dev.halvero.phonehost.DisplayService). */
    private VirtualDisplay(int displayId, VirtualDisplayConfig config) {
        hostDisplayId = displayId;
        hostConfig = config;
        setSurface(config.getSurface());
    }

    public synchronized void setSurface(Surface surface) {
        if (hostSurface != null) {
            Mirroring.set(hostSurface, false);
        }
        hostSurface = surface;
        if (hostSurface != null) {
            Mirroring.set(hostSurface, true);
        }
    }

    public synchronized Surface getSurface() { return hostSurface; }
    public void release() { setSurface(null); }

    @Override
    public String toString() {
        return "VirtualDisplay{id=" + hostDisplayId + ", name=" + hostConfig.getName() + ", " + hostConfig.getWidth()
                + "x" + hostConfig.getHeight() + ", flags=" + hostConfig.getFlags() + "}";
    }

    public abstract static class Callback {
        public void onPaused() {}
        public void onResumed() {}
        public void onStopped() {}
    }
}
