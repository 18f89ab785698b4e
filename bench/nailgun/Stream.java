// A nail that writes the given number of zero bytes to standard output in
// 64 KiB chunks: the peer's side of the streaming benchmark.
public class Stream {
  public static void main(String[] args) throws Exception {
    long remaining = Long.parseLong(args[0]);
    byte[] chunk = new byte[65536];
    while (remaining > 0) {
      int n = (int) Math.min(chunk.length, remaining);
      System.out.write(chunk, 0, n);
      remaining -= n;
    }
    System.out.flush();
  }
}
