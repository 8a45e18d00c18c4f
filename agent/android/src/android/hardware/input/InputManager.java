package android.hardware.input;

import android.view.InputEvent;
import dev.halvero.phonehost.EventLog;

/** Input injection: every injected event becomes one line of the phone's events file. */
public final class InputManager {
    public static final int INJECT_INPUT_EVENT_MODE_ASYNC = 0;
    public static final int INJECT_INPUT_EVENT_MODE_WAIT_FOR_RESULT = 1;
    public static final int INJECT_INPUT_EVENT_MODE_WAIT_FOR_FINISH = 2;

    public boolean injectInputEvent(InputEvent event, int mode) {
        if (event == null) {
            throw new IllegalArgumentException("event must not be null");
        }
        if (mode < 0 || mode > 2) {
            throw new IllegalArgumentException("mode is invalid");
        }
        EventLog.append(event.toString());
        return true;
    }
}
