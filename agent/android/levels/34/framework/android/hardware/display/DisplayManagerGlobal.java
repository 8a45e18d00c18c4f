package android.hardware.display;

import android.content.Context;
import android.media.projection.MediaProjection;
import android.view.DisplayInfo;
import dev.halvero.phonehost.DisplayService;
import java.util.concurrent.Executor;

/** The display manager's client: display 0 from the phone's state file, and mirroring displays. */
public final class DisplayManagerGlobal {
    private static final DisplayManagerGlobal INSTANCE = new DisplayManagerGlobal();

    private DisplayManagerGlobal() {}

    public static DisplayManagerGlobal getInstance() { return INSTANCE; }

    public DisplayInfo getDisplayInfo(int displayId) { return DisplayService.displayInfo(displayId); }

    public int[] getDisplayIds() { return new int[] {0}; }

    public VirtualDisplay createVirtualDisplay(Context context, MediaProjection projection,
            VirtualDisplayConfig virtualDisplayConfig, VirtualDisplay.Callback callback, Executor executor) {
        return DisplayService.createVirtualDisplay(context, projection, virtualDisplayConfig);
    }
}
