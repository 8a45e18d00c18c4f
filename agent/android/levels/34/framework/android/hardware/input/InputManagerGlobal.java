package android.hardware.input;

import android.view.InputEvent;
import dev.halvero.phonehost.InputInjection;
import java.util.Objects;

/** The process-wide input manager the public one delegates to from this release on. */
public final class InputManagerGlobal {
    private static InputManagerGlobal instance;

    private InputManagerGlobal() {}

    public static synchronized InputManagerGlobal getInstance() {
        if (instance == null) {
            instance = new InputManagerGlobal();
        }
        return instance;
    }

    public boolean injectInputEvent(InputEvent event, int mode) {
        return injectInputEvent(event, mode, -1);
    }

    public boolean injectInputEvent(InputEvent event, int mode, int targetUid) {
        Objects.requireNonNull(event, "event must not be null");
        return InputInjection.inject(event, mode);
    }
}
