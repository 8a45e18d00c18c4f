package android.media.projection;

public final class MediaProjection {
    private MediaProjection() {}
}
