package dev.halvero.phonehost;

/** What produces the H.264 access units behind the host video encoder. */
public interface EncoderBackend {
    interface Sink {
        void accessUnit(byte[] au, long presentationTimeUs);

        void failed(String reason);
    }

    void start();

    void requestKeyFrame();

    void stop();

    /** Picks the backend the phone's state file asks for (video.encoder=ffmpeg|synthetic). */
    static EncoderBackend create(android.view.Surface surface, int width, int height, int bitRate, Sink sink) {
        int fps = Math.max(1, Math.min(60, PhoneState.integer("video.fps", 30)));
        if ("synthetic".equals(PhoneState.text("video.encoder", "ffmpeg"))) {
            return new SyntheticEncoder(surface, fps, sink);
        }
        return new FfmpegEncoder(surface, width, height, bitRate, fps, sink);
    }
}
