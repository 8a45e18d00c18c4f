package android.window;

import android.os.IBinder;

/** Screen capture entry points; the agent never captures through them, and here they capture nothing. */
public class ScreenCapture {
    private ScreenCapture() {}

    public static class CaptureArgs {
        private CaptureArgs() {}
    }

    public static class DisplayCaptureArgs extends CaptureArgs {
        private final IBinder mDisplayToken;

        private DisplayCaptureArgs(Builder builder) { mDisplayToken = builder.mDisplayToken; }

        public static class Builder {
            private IBinder mDisplayToken;

            public Builder(IBinder displayToken) { setDisplayToken(displayToken); }

            public Builder setDisplayToken(IBinder displayToken) {
                mDisplayToken = displayToken;
                return this;
            }

            public DisplayCaptureArgs build() { return new DisplayCaptureArgs(this); }
        }
    }

    public static class LayerCaptureArgs extends CaptureArgs {
        private LayerCaptureArgs() {}
    }

    public static class ScreenshotHardwareBuffer {
        private ScreenshotHardwareBuffer() {}
    }

    public static ScreenshotHardwareBuffer captureDisplay(DisplayCaptureArgs captureArgs) {
        return null;
    }

    public static ScreenshotHardwareBuffer captureLayers(LayerCaptureArgs captureArgs) {
        return null;
    }
}
