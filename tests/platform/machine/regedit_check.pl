#!/usr/bin/perl
# Reads and writes regedit text with Win::Hivex::Regedit (Debian package
# libwin-hivex-perl), an implementation of the format independent of ours, so
# that our writer and parser are judged by someone else's parser and writer.
# The library works on hive handles; an in-memory tree stands in for one, so
# no hive file is needed.
#
#   regedit_check.pl import FILE   reads FILE, prints every key and value in it
#   regedit_check.pl export FILE   writes a fixed tree to FILE as REGEDIT4 text
#                                  and prints every key and value of that tree
#
# Printed lines, one per key below a root key and one per value:
#   KEY <tab> full path
#   VAL <tab> full path <tab> value name <tab> type in hex <tab> data in hex
use strict;
use warnings;

package MemoryHive;

sub new {
    my ($class) = @_;
    my $self = bless { nodes => [], vals => [] }, $class;
    push @{ $self->{nodes} }, undef;    # node handles start at 1, as false 0 would end walks
    push @{ $self->{nodes} }, { name => '', parent => undef, children => [], values => [] };
    return $self;
}
sub root { return 1 }
sub node_name { return $_[0]{nodes}[ $_[1] ]{name} }
sub node_parent { return $_[0]{nodes}[ $_[1] ]{parent} }
sub node_children { return @{ $_[0]{nodes}[ $_[1] ]{children} } }

sub node_get_child {
    my ($h, $node, $name) = @_;
    for my $c (@{ $h->{nodes}[$node]{children} }) {
        return $c if lc $h->{nodes}[$c]{name} eq lc $name;
    }
    return undef;
}

sub node_add_child {
    my ($h, $parent, $name) = @_;
    push @{ $h->{nodes} }, { name => $name, parent => $parent, children => [], values => [] };
    my $id = $#{ $h->{nodes} };
    push @{ $h->{nodes}[$parent]{children} }, $id;
    return $id;
}

sub node_delete_child {
    my ($h, $node) = @_;
    my $parent = $h->{nodes}[$node]{parent};
    $h->{nodes}[$parent]{children} = [ grep { $_ != $node } @{ $h->{nodes}[$parent]{children} } ];
}

sub node_values {
    my ($h, $node) = @_;
    return map { push @{ $h->{vals} }, $_; $#{ $h->{vals} } } @{ $h->{nodes}[$node]{values} };
}
sub value_key { return $_[0]{vals}[ $_[1] ]{key} }
sub value_value { my $v = $_[0]{vals}[ $_[1] ]; return ($v->{t}, $v->{value}) }

sub node_set_values {
    my ($h, $node, $values) = @_;
    $h->{nodes}[$node]{values} = [ map { { key => $_->{key}, t => $_->{t}, value => $_->{value} } } @$values ];
}

package main;

use Win::Hivex::Regedit qw(reg_import reg_export);

sub dump_node {
    my ($h, $node, $path, $out) = @_;
    push @$out, "KEY\t$path" if $node != $h->root;
    for my $v (@{ $h->{nodes}[$node]{values} }) {
        push @$out, sprintf("VAL\t%s\t%s\t%x\t%s", $path, $v->{key}, $v->{t}, unpack('H*', $v->{value}));
    }
    for my $c (@{ $h->{nodes}[$node]{children} }) {
        dump_node($h, $c, $path . '\\' . $h->{nodes}[$c]{name}, $out);
    }
}

sub print_dump {
    my (%hives) = @_;
    my @out;
    dump_node($hives{$_}, $hives{$_}->root, $_, \@out) for keys %hives;
    print "$_\n" for sort @out;
}

my ($mode, $file) = @ARGV;
die "usage: $0 import|export FILE\n" unless defined $file;

if ($mode eq 'import') {
    my %hives;
    my $map = sub {
        my ($path) = @_;
        $path =~ /^([^\\]+)(.*)$/ or die "no root key in [$path]\n";
        my $root = uc $1;
        $hives{$root} //= MemoryHive->new;
        return ($hives{$root}, $2);
    };
    open(my $fh, '<:raw', $file) or die "$file: $!\n";
    # Strings are kept as the bytes of the file, as our registry keeps them.
    reg_import($fh, $map, encoding => 'iso-8859-1');
    close $fh;
    print_dump(%hives);
} elsif ($mode eq 'export') {
    my $h = MemoryHive->new;
    my $params = $h->root;
    $params = $h->node_add_child($params, $_) for ('SOFTWARE', 'Varneth', 'Varneth ZQ-71', 'Params');
    $h->node_add_child($params, '2610');
    $h->node_set_values($params, [
        { key => 'Install Folder', t => 1, value => "C:\\Program Files\\ZQ\0" },
        { key => '', t => 1, value => "default\0" },
        { key => 'DefaultQuickUpdate', t => 4, value => pack('V', 1) },
        { key => 'TotalKiloBytesReserved', t => 4, value => pack('V', 0x12345678) },
        { key => 'Blob', t => 3, value => pack('C*', map { ($_ * 7) & 0xff } 0 .. 99) },
        { key => 'List', t => 7, value => "a\0bc\0\0" },
        { key => 'Quote"Back\\slash', t => 2, value => "%WINDIR%\0" },
        { key => 'Odd', t => 0x0b, value => '' },
    ]);
    open(my $fh, '>:raw', $file) or die "$file: $!\n";
    print $fh "REGEDIT4\n\n";
    reg_export($h, '\\SOFTWARE', $fh, prefix => 'HKEY_LOCAL_MACHINE\\');
    close $fh or die "$file: $!\n";
    print_dump(HKEY_LOCAL_MACHINE => $h);
} else {
    die "usage: $0 import|export FILE\n";
}
