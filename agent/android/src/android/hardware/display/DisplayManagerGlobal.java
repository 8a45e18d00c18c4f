package android.hardware.display;

import android.content.Context;
import android.media.projection.MediaProjection;
import android.view.DisplayInfo;
import dev.halvero.phonehost.PhoneState;
import java.util.concurrent.Executor;
import java.util.concurrent.atomic.AtomicInteger;

/** The display manager: display 0 from the phone's state file, and mirroring displays. */
public final class DisplayManagerGlobal {
    public static final int VIRTUAL_DISPLAY_FLAG_PUBLIC = 1;
    public static final int VIRTUAL_DISPLAY_FLAG_AUTO_MIRROR = 16;

    private static final DisplayManagerGlobal INSTANCE = new DisplayManagerGlobal();
    private final AtomicInteger nextDisplayId = new AtomicInteger(2);

    private DisplayManagerGlobal() {}

    public static DisplayManagerGlobal getInstance() { return INSTANCE; }

    public DisplayInfo getDisplayInfo(int displayId) {
        if (displayId != 0) {
            return null;
        }
        int[] size = PhoneState.displaySize();
        DisplayInfo info = new DisplayInfo();
        info.logicalWidth = size[0];
        info.logicalHeight = size[1];
        info.rotation = PhoneState.integer("display.rotation", 0) & 3;
        info.state = PhoneState.displayState();
        info.logicalDensityDpi = PhoneState.integer("display.density", 420);
        return info;
    }

    public int[] getDisplayIds() { return new int[] {0}; }

    public VirtualDisplay createVirtualDisplay(Context context, MediaProjection projection,
            VirtualDisplayConfig config, VirtualDisplay.Callback callback, Executor executor) {
        if (context == null || config == null) {
            throw new IllegalArgumentException("context and config must not be null");
        }
        int flags = config.getFlags();
        if ((flags & VIRTUAL_DISPLAY_FLAG_PUBLIC) != 0) {
            flags |= VIRTUAL_DISPLAY_FLAG_AUTO_MIRROR;
        }
        // display.capture_video_output=false: a phone whose shell lacks the capture permission.
        if ((flags & VIRTUAL_DISPLAY_FLAG_AUTO_MIRROR) != 0 && projection == null
                && !PhoneState.flag("display.capture_video_output", true)) {
            throw new SecurityException("Requires CAPTURE_VIDEO_OUTPUT or "
                    + "CAPTURE_SECURE_VIDEO_OUTPUT permission, or an appropriate "
                    + "MediaProjection token in order to create a screen sharing virtual "
                    + "display.");
        }
        if (config.getDisplayIdToMirror() != 0 || config.getSurface() == null) {
            return null;
        }
        return new VirtualDisplay(nextDisplayId.getAndIncrement(), config);
    }

    public void setVirtualDisplaySurface(VirtualDisplay display, android.view.Surface surface) {
        display.setSurface(surface);
    }

    public void releaseVirtualDisplay(VirtualDisplay display) { display.release(); }
}
