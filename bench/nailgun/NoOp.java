// A nail that does nothing: the peer's warm no-op.
public class NoOp {
  public static void main(String[] args) {}
}
