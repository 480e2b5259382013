# Listens on every address given, says "listening", and once a line comes on stdin says whether
# anybody connected meanwhile ("met") or not ("alone"). Perl is in every Debian root.
use IO::Socket::INET; use IO::Select;
my @l = map { IO::Socket::INET->new(Listen => 5, LocalAddr => $_, ReuseAddr => 1) or die "$_: $!\n" } @ARGV;
$| = 1; print "listening\n";
my $s = IO::Select->new(@l, \*STDIN); my $met = 0;
while (1) { for my $r ($s->can_read) {
  if (fileno($r) == 0) { print $met ? "met\n" : "alone\n"; exit 0 } $r->accept; $met++ } }
