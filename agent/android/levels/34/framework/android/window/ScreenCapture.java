package android.window;

import android.os.IBinder;

/** Screen capture entry points; the agent never captures through them, and here they capture nothing. */
public class ScreenCapture {
    private ScreenCapture() {}

    public static class CaptureArgs {}

    public static class DisplayCaptureArgs extends CaptureArgs {
        public IBinder displayToken;
    }

    public static class LayerCaptureArgs extends CaptureArgs {}

    public static class ScreenshotHardwareBuffer {}

    public static ScreenshotHardwareBuffer captureDisplay(DisplayCaptureArgs captureArgs) {
        return null;
    }

    public static ScreenshotHardwareBuffer captureLayers(LayerCaptureArgs captureArgs) {
        return null;
    }
}
