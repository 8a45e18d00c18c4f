package android.os;

import dev.halvero.phonehost.PhoneState;

/** Device facts from the phone's state file (read once per process, like the platform). */
public class Build {
    public static final String MANUFACTURER = PhoneState.text("manufacturer", "Orvane");
    public static final String MODEL = PhoneState.text("model", "Virtual Phone");

    public static class VERSION {
        public static final int SDK_INT = PhoneState.sdk();
        public static final String RELEASE = Integer.toString(SDK_INT - 20);
    }
}
