package android.view;

import android.os.Binder;
import android.os.IBinder;
import dev.halvero.phonehost.EventLog;
import dev.halvero.phonehost.PhoneState;

/** Hidden display controls: physical display ids, their tokens and panel power modes. */
public final class SurfaceControl {
    public static final int POWER_MODE_OFF = 0;
    public static final int POWER_MODE_DOZE = 1;
    public static final int POWER_MODE_NORMAL = 2;
    public static final int POWER_MODE_DOZE_SUSPEND = 3;
    public static final int POWER_MODE_ON_SUSPEND = 4;

    private static final long BUILT_IN_ID = 4619827259835644672L;
    private static final IBinder BUILT_IN_TOKEN = new Binder("built-in display");

    private SurfaceControl() {}

    public static long[] getPhysicalDisplayIds() { return new long[] {BUILT_IN_ID}; }

    /** No token when the state file says the phone gives none (display.token=false). */
    public static IBinder getPhysicalDisplayToken(long physicalDisplayId) {
        if (physicalDisplayId != BUILT_IN_ID || !PhoneState.flag("display.token", true)) {
            return null;
        }
        return BUILT_IN_TOKEN;
    }

    public static void setDisplayPowerMode(IBinder displayToken, int mode) {
        if (displayToken != BUILT_IN_TOKEN) {
            throw new IllegalArgumentException("displayToken must not be null");
        }
        if (mode < POWER_MODE_OFF || mode > POWER_MODE_ON_SUSPEND) {
            throw new IllegalArgumentException("invalid power mode " + mode);
        }
        EventLog.append("power mode=" + mode);
    }
}
