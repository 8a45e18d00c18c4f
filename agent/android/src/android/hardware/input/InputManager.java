package android.hardware.input;

import android.view.InputEvent;
import dev.halvero.phonehost.InputInjection;

/** Input injection: every injected event becomes one line of the phone's events file. */
public final class InputManager {
    public static final int INJECT_INPUT_EVENT_MODE_ASYNC = InputInjection.MODE_NONE;
    public static final int INJECT_INPUT_EVENT_MODE_WAIT_FOR_RESULT = InputInjection.MODE_WAIT_FOR_RESULT;
    public static final int INJECT_INPUT_EVENT_MODE_WAIT_FOR_FINISH = InputInjection.MODE_WAIT_FOR_FINISHED;

    private InputManager() {}

    public boolean injectInputEvent(InputEvent event, int mode) {
        if (event == null) {
            throw new IllegalArgumentException("event must not be null");
        }
        return InputInjection.inject(event, mode);
    }
}
