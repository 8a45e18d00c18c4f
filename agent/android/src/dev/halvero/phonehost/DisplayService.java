package dev.halvero.phonehost;

import android.content.Context;
import android.hardware.display.VirtualDisplay;
import android.hardware.display.VirtualDisplayConfig;
import android.media.projection.MediaProjection;
import android.view.DisplayInfo;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * The display manager's side of the phone: display 0 from the state file, and the
 * system server's checks on virtual displays (DisplayManagerService.createVirtualDisplay).
 */
public final class DisplayService {
    private static final int VIRTUAL_DISPLAY_FLAG_PUBLIC = 1;
    private static final int VIRTUAL_DISPLAY_FLAG_AUTO_MIRROR = 16;
    private static final AtomicInteger NEXT_DISPLAY_ID = new AtomicInteger(2);

    private DisplayService() {}

    public static DisplayInfo displayInfo(int displayId) {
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

    /** The display manager's refusal text, as each release words it. */
    static String refusal(int sdk) {
        String text = (sdk >= 36 ? "Requires ADD_MIRROR_DISPLAY, CAPTURE_VIDEO_OUTPUT or " : "Requires CAPTURE_VIDEO_OUTPUT or ")
                + "CAPTURE_SECURE_VIDEO_OUTPUT permission, or an appropriate "
                + "MediaProjection token in order to create a screen sharing virtual display.";
        return sdk >= 35 ? text + " In order to create a virtual display that does not perform "
                + "screen sharing (mirroring), please use the flag VIRTUAL_DISPLAY_FLAG_OWN_CONTENT_ONLY." : text;
    }

    /**
     * A mirroring display without a media projection needs CAPTURE_VIDEO_OUTPUT, which
     * the shell holds from Android 14 on; a public display auto-mirrors.
     */
    public static VirtualDisplay createVirtualDisplay(Context context, MediaProjection projection,
            VirtualDisplayConfig config) {
        if (context == null || config == null) {
            throw new IllegalArgumentException("context and config must not be null");
        }
        int flags = config.getFlags();
        if ((flags & VIRTUAL_DISPLAY_FLAG_PUBLIC) != 0) {
            flags |= VIRTUAL_DISPLAY_FLAG_AUTO_MIRROR;
        }
        if ((flags & VIRTUAL_DISPLAY_FLAG_AUTO_MIRROR) != 0 && projection == null
                && !ShellPermissions.holds(ShellPermissions.CAPTURE_VIDEO_OUTPUT)) {
            throw new SecurityException(refusal(PhoneState.sdk()));
        }
        if (config.getDisplayIdToMirror() != 0 || config.getSurface() == null) {
            return null;
        }
        return Hidden.construct(VirtualDisplay.class, new Class<?>[] {int.class, VirtualDisplayConfig.class},
                NEXT_DISPLAY_ID.getAndIncrement(), config);
    }
}
