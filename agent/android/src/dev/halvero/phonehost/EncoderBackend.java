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

    /**
     * Picks the backend the phone's state file asks for (video.encoder=phone|ffmpeg|synthetic);
     * without the key, the virtual phone's own encoder where one serves, else ffmpeg.
     */
    static EncoderBackend create(android.view.Surface surface, int width, int height, int bitRate, Sink sink) {
        int fps = Math.max(1, Math.min(60, PhoneState.integer("video.fps", 30)));
        String kind = PhoneState.text("video.encoder", PhoneScreenEncoder.available() ? "phone" : "ffmpeg");
        if ("synthetic".equals(kind)) {
            return new SyntheticEncoder(surface, fps, sink);
        }
        if ("phone".equals(kind)) {
            return new PhoneScreenEncoder(surface, width, height, bitRate, fps, sink);
        }
        return new FfmpegEncoder(surface, width, height, bitRate, fps, sink);
    }
}
