package dev.halvero.phonehost;

/**
 * What the shell user (uid 2000) holds, per release, as the Shell package's manifest
 * grants it (frameworks/base packages/Shell/AndroidManifest.xml). Only the permissions
 * the agent's calls are checked against are modelled. The state file can take one away
 * (or give it) to try a phone whose maker changed the list.
 */
public final class ShellPermissions {
    public static final String CAPTURE_VIDEO_OUTPUT = "android.permission.CAPTURE_VIDEO_OUTPUT";
    public static final String READ_CLIPBOARD_IN_BACKGROUND = "android.permission.READ_CLIPBOARD_IN_BACKGROUND";

    private ShellPermissions() {}

    /** Whether the shell holds the permission on this phone. */
    public static boolean holds(String permission) {
        switch (permission) {
            case CAPTURE_VIDEO_OUTPUT:
                // Granted to the shell from Android 14 on; the 13 manifest lacks it.
                return PhoneState.flag("display.capture_video_output", PhoneState.sdk() >= 34);
            case READ_CLIPBOARD_IN_BACKGROUND:
                return PhoneState.flag("shell.READ_CLIPBOARD_IN_BACKGROUND", true);
            default:
                return false;
        }
    }
}
