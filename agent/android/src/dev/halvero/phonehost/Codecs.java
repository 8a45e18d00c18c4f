package dev.halvero.phonehost;

/** The phone's codec list: whether it has an H.264 encoder, and that encoder's name. */
public final class Codecs {
    public static final String AVC_ENCODER = "c2.orvane.avc.encoder";

    private Codecs() {}

    public static boolean hasAvcEncoder() { return PhoneState.flag("codec.avc", true); }
}
