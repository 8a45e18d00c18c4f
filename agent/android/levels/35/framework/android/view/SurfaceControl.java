package android.view;

import android.graphics.Rect;
import android.os.IBinder;
import dev.halvero.phonehost.Compositor;

/**
 * Hidden compositor controls as this release has them: panel power and transactions. The
 * physical display ids and tokens (from Android 14) and display creation (from 15) live
 * in the system server's DisplayControl (services.jar).
 */
public final class SurfaceControl {
    public static final int POWER_MODE_OFF = 0;
    public static final int POWER_MODE_DOZE = 1;
    public static final int POWER_MODE_NORMAL = 2;
    public static final int POWER_MODE_DOZE_SUSPEND = 3;
    public static final int POWER_MODE_ON_SUSPEND = 4;

    public SurfaceControl() {}

    public static void setDisplayPowerMode(IBinder displayToken, int mode) {
        if (displayToken == null) {
            throw new IllegalArgumentException("displayToken must not be null");
        }
        Compositor.setPowerMode(displayToken, mode);
    }

    /** Display changes applied together by apply(). */
    public static class Transaction {
        private final Compositor.Pending hostPending = new Compositor.Pending();

        public Transaction() {}

        public Transaction setDisplaySurface(IBinder displayToken, Surface surface) {
            hostPending.surface(displayToken, surface);
            return this;
        }

        public Transaction setDisplayLayerStack(IBinder displayToken, int layerStack) {
            hostPending.layerStack(displayToken, layerStack);
            return this;
        }

        public Transaction setDisplayProjection(IBinder displayToken, int orientation, Rect layerStackRect,
                Rect displayRect) {
            hostPending.projection(displayToken, layerStackRect, displayRect);
            return this;
        }

        public void apply() {
            hostPending.apply();
        }
    }
}
