package dev.halvero.phonehost;

import android.view.Surface;
import java.util.Collections;
import java.util.Map;
import java.util.WeakHashMap;

/** Which encoder surfaces a mirroring display (or a projected compositor display) feeds now. */
public final class Mirroring {
    private static final Map<Surface, Boolean> FED = Collections.synchronizedMap(new WeakHashMap<>());

    private Mirroring() {}

    public static void set(Surface surface, boolean fed) {
        if (fed) {
            FED.put(surface, Boolean.TRUE);
        } else {
            FED.remove(surface);
        }
    }

    /** Fed and not released. */
    public static boolean isMirrored(Surface surface) {
        return surface.isValid() && FED.containsKey(surface);
    }
}
