// The selected job's detail (stand-in until the job detail lands).
export function JobDetailPanel() {
  return <section className="mk-job-detail" />;
}
