package dev.halvero.phonehost;

import android.graphics.Rect;
import android.os.Binder;
import android.os.IBinder;
import android.view.Surface;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.Objects;

/**
 * The phone's compositor: the built-in panel's id and token, its power modes, and the
 * displays made directly in it. Such a display shows display 0 on its surface once a
 * transaction has given it a surface, a projection and display 0's layer stack (0).
 */
public final class Compositor {
    public static final long BUILT_IN_ID = 4619827259835644672L;
    public static final IBinder BUILT_IN_TOKEN = new Binder("built-in display");
    public static final int BUILT_IN_LAYER_STACK = 0;

    /** What a transaction sets on one display; null fields are left as they were. */
    static final class DisplayChange {
        Surface surface;
        boolean surfaceSet;
        Integer layerStack;
        Rect layerStackRect;
        Rect displayRect;
    }

    /** The display changes of one SurfaceControl.Transaction, applied together by apply(). */
    public static final class Pending {
        private final Map<IBinder, DisplayChange> changes = new LinkedHashMap<>();

        private DisplayChange change(IBinder displayToken) {
            if (displayToken == null) {
                throw new IllegalArgumentException("displayToken must not be null");
            }
            return changes.computeIfAbsent(displayToken, t -> new DisplayChange());
        }

        public void surface(IBinder displayToken, Surface surface) {
            DisplayChange c = change(displayToken);
            c.surface = surface;
            c.surfaceSet = true;
        }

        public void layerStack(IBinder displayToken, int layerStack) {
            change(displayToken).layerStack = layerStack;
        }

        public void projection(IBinder displayToken, Rect layerStackRect, Rect displayRect) {
            DisplayChange c = change(displayToken);
            if (layerStackRect == null) {
                throw new IllegalArgumentException("layerStackRect must not be null");
            }
            if (displayRect == null) {
                throw new IllegalArgumentException("displayRect must not be null");
            }
            c.layerStackRect = layerStackRect;
            c.displayRect = displayRect;
        }

        public void apply() {
            Compositor.apply(changes);
            changes.clear();
        }
    }

    private static final class Made {
        Surface surface;
        int layerStack = -1;
        boolean projected;
    }

    private static final Map<IBinder, Made> MADE = new HashMap<>();

    private Compositor() {}

    public static long[] physicalDisplayIds() { return new long[] {BUILT_IN_ID}; }

    /** No token when the state file says the phone gives none (display.token=false). */
    public static IBinder physicalDisplayToken(long physicalDisplayId) {
        if (physicalDisplayId != BUILT_IN_ID || !PhoneState.flag("display.token", true)) {
            return null;
        }
        return BUILT_IN_TOKEN;
    }

    public static void setPowerMode(IBinder displayToken, int mode) {
        if (displayToken != BUILT_IN_TOKEN) {
            throw new IllegalArgumentException("displayToken must not be null");
        }
        if (mode < 0 || mode > 4) {
            throw new IllegalArgumentException("invalid power mode " + mode);
        }
        EventLog.append("power mode=" + mode);
    }

    public static synchronized IBinder createDisplay(String name, boolean secure) {
        Objects.requireNonNull(name, "name must not be null");
        IBinder token = new Binder("display " + name);
        MADE.put(token, new Made());
        EventLog.append("display create name=" + name + " secure=" + secure);
        return token;
    }

    public static synchronized void destroyDisplay(IBinder displayToken) {
        if (displayToken == null) {
            throw new IllegalArgumentException("displayToken must not be null");
        }
        Made made = MADE.remove(displayToken);
        if (made != null) {
            if (made.surface != null) {
                Mirroring.set(made.surface, false);
            }
            EventLog.append("display destroy");
        }
    }

    /** Applies a transaction's display changes at once. */
    static synchronized void apply(Map<IBinder, DisplayChange> changes) {
        for (Map.Entry<IBinder, DisplayChange> e : changes.entrySet()) {
            Made made = MADE.get(e.getKey());
            if (made == null) {
                continue;
            }
            DisplayChange change = e.getValue();
            if (change.surfaceSet && made.surface != change.surface) {
                if (made.surface != null) {
                    Mirroring.set(made.surface, false);
                }
                made.surface = change.surface;
            }
            if (change.layerStack != null) {
                made.layerStack = change.layerStack;
            }
            if (change.layerStackRect != null && change.displayRect != null) {
                made.projected = !change.layerStackRect.isEmpty() && !change.displayRect.isEmpty();
            }
            if (made.surface != null) {
                Mirroring.set(made.surface, made.projected && made.layerStack == BUILT_IN_LAYER_STACK);
            }
        }
    }
}
